<?xml version="1.0" encoding="utf-8"?>
<!-- Wait page: the catalogue is being rebuilt; the page tries again by itself. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="common/frame.xsl"/>
  <xsl:output method="html" encoding="utf-8" doctype-system="about:legacy-compat"/>

  <xsl:template match="/Wait">
    <xsl:call-template name="frame">
      <xsl:with-param name="title">Please wait</xsl:with-param>
      <xsl:with-param name="page">wait</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <!-- What the frame puts in its main element, made in place. -->
  <xsl:template match="/Wait" mode="content">
        <div class="wait card">
          <div class="spinner"></div>
          <h1>The catalogue is being rebuilt</h1>
          <p class="summary">This page reloads itself every few seconds and shows the catalogue
            again as soon as the rebuild is done.</p>
        </div>
  </xsl:template>
</xsl:stylesheet>
