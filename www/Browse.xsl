<?xml version="1.0" encoding="utf-8"?>
<!-- Browse page: where the browser stands, its sub-folders and the images in it. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="common/frame.xsl"/>
  <xsl:output method="html" encoding="utf-8" doctype-system="about:legacy-compat"/>

  <xsl:template match="/Browse">
    <xsl:call-template name="frame">
      <xsl:with-param name="title" select="Listing"/>
      <xsl:with-param name="page">browse</xsl:with-param>
      <xsl:with-param name="store" select="true()"/>
    </xsl:call-template>
  </xsl:template>

  <!-- What the frame puts in its main element, made in place. -->
  <xsl:template match="/Browse" mode="content">
        <h1><xsl:value-of select="Listing"/></h1>
        <xsl:if test="Folders/Folder">
          <div class="folders">
            <xsl:for-each select="Folders/Folder">
              <a class="folder" href="{@Link}">
                <img src="{@Thumb}" alt=""/>
                <span class="name">
                  <xsl:choose>
                    <xsl:when test="@Name = '../'">Up one folder</xsl:when>
                    <xsl:otherwise>
                      <xsl:call-template name="last-part">
                        <xsl:with-param name="path" select="@Name"/>
                      </xsl:call-template>
                    </xsl:otherwise>
                  </xsl:choose>
                </span>
                <xsl:if test="@Count != '' and @Count != '0'">
                  <span class="count"><xsl:value-of select="@Count"/></span>
                </xsl:if>
              </a>
            </xsl:for-each>
          </div>
        </xsl:if>
        <xsl:choose>
          <xsl:when test="Files/File">
            <xsl:call-template name="counts">
              <xsl:with-param name="hits" select="Hits"/>
              <xsl:with-param name="shown" select="Shown"/>
            </xsl:call-template>
            <xsl:call-template name="selection-actions"/>
            <div class="grid">
              <xsl:for-each select="Files/File">
                <xsl:call-template name="tile">
                  <xsl:with-param name="href" select="@Link"/>
                  <xsl:with-param name="thumb" select="@Thumb"/>
                  <xsl:with-param name="name" select="@Name"/>
                <xsl:with-param name="caption" select="@Title"/>
                </xsl:call-template>
              </xsl:for-each>
            </div>
          </xsl:when>
          <xsl:otherwise><p class="empty">No images directly in this folder.</p></xsl:otherwise>
        </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
