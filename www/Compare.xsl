<?xml version="1.0" encoding="utf-8"?>
<!-- Compare page: the images of the selection side by side. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="common/frame.xsl"/>
  <xsl:output method="html" encoding="utf-8" doctype-system="about:legacy-compat"/>

  <xsl:template match="/Compare">
    <xsl:call-template name="frame">
      <xsl:with-param name="title">Compare</xsl:with-param>
      <xsl:with-param name="page">compare</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <!-- What the frame puts in its main element, made in place. -->
  <xsl:template match="/Compare" mode="content">
        <h1>Compare</h1>
        <xsl:call-template name="counts">
          <xsl:with-param name="hits" select="Hits"/>
          <xsl:with-param name="shown" select="Shown"/>
        </xsl:call-template>
        <xsl:choose>
          <xsl:when test="Files/File">
            <div class="compare">
              <xsl:for-each select="Files/File">
                <xsl:call-template name="tile">
                  <xsl:with-param name="href" select="concat('/lum?c=v&amp;n=', @Numb, '&amp;p=', @Ref)"/>
                  <xsl:with-param name="thumb" select="@Thumb"/>
                  <xsl:with-param name="name" select="@Short"/>
                  <xsl:with-param name="caption" select="@Title"/>
                  <xsl:with-param name="full" select="@Path"/>
                </xsl:call-template>
              </xsl:for-each>
            </div>
          </xsl:when>
          <xsl:otherwise><p class="empty">Nothing is selected. Browse a folder or run a search first.</p></xsl:otherwise>
        </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
